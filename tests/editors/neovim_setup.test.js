// The Neovim set-up that README.md gives: the adapter it declares (command
// and arguments) is the one the editor extension starts, its configuration
// keys are launch attributes the extension documents, and a session that
// sends exactly that configuration (with the editor's variables filled in)
// runs a program under the adapter to its end.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { DebugClient } = require('@vscode/debugadapter-testsupport');

const readme = fs.readFileSync(process.env.DORV_README, 'utf8');
const host = process.env.DORV_HOST;
const examples = process.env.DORV_EXAMPLES;
const manifest = require(path.join(__dirname, '..', '..', 'editors', 'vscode', 'package.json'));

// The Lua between the README's nvim-dap markers, read as the few forms it
// uses: `key = 'text'`, `key = { 'a', 'b' }`, `key = {}`, `key = true`.
function luaSetup() {
  const block = readme.split('<!-- nvim-dap -->')[1].split('<!-- /nvim-dap -->')[0];
  const lua = block.replace(/^[\s\S]*?```lua\n/, '').replace(/```[\s\S]*$/, '');
  // The body of the first {...} at or after `from` in `text`.
  const braced = (text, from) => {
    const open = text.indexOf('{', from);
    let depth = 0, end = open;
    for (; end < text.length; end++) {
      if (text[end] === '{') depth++;
      if (text[end] === '}' && --depth === 0) break;
    }
    return text.slice(open + 1, end);
  };
  const fields = (text) => {
    const out = {};
    for (const m of text.matchAll(/^\s*(\w+) = (.*?),?$/gm)) {
      const value = m[2].trim();
      if (value.startsWith("'")) out[m[1]] = value.slice(1, -1);
      else if (value === 'true' || value === 'false') out[m[1]] = value === 'true';
      else if (value.startsWith('{')) out[m[1]] = [...value.matchAll(/'([^']*)'/g)].map((s) => s[1]);
      else out[m[1]] = value;
    }
    return out;
  };
  const configurations = braced(lua, lua.indexOf('dap.configurations.dorv'));
  const filters = braced(lua, lua.indexOf('dap.defaults.dorv.exception_breakpoints'));
  return { adapter: fields(braced(lua, lua.indexOf('dap.adapters.dorv'))),
           configuration: fields(braced(configurations, 0)),
           filters: [...filters.matchAll(/'([^']*)'/g)].map((m) => m[1]) };
}

test('the README\'s nvim-dap set-up is what the adapter accepts', async () => {
  const { adapter, configuration, filters } = luaSetup();
  assert.deepEqual(adapter, { type: 'executable', command: 'dorv-host', args: ['dap'] });
  const { adapterCommand } = require(path.join(__dirname, '..', '..', 'editors', 'vscode', 'adapter.js'));
  assert.deepEqual(adapterCommand(undefined), { command: adapter.command, args: adapter.args });

  const launch = manifest.contributes.debuggers[0].configurationAttributes.launch.properties;
  const editorKeys = new Set(['type', 'request', 'name']);
  for (const key of Object.keys(configuration)) {
    assert.ok(editorKeys.has(key) || key in launch, `${key} is a launch attribute the adapter documents`);
  }
  assert.equal(configuration.type, manifest.contributes.debuggers[0].type);
  assert.equal(configuration.request, 'launch');
  assert.deepEqual(filters, ['unhandled']);

  // nvim-dap fills in ${workspaceFolder}; here the folder of the examples,
  // with the program the configuration names put there.
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'dorv-nvim-'));
  const runtimeDir = fs.mkdtempSync(path.join(os.tmpdir(), 'dorv-nvim-run-'));
  fs.chmodSync(runtimeDir, 0o700);
  fs.mkdirSync(path.join(folder, 'build'));
  fs.symlinkSync(path.join(examples, 'ticker'), path.join(folder, 'build', 'my_program'));
  const filled = Object.fromEntries(Object.entries(configuration).map(
    ([k, v]) => [k, typeof v === 'string' ? v.replaceAll('${workspaceFolder}', folder) : v]));
  filled.args = ['ticks', '2', '0'];

  const env = { ...process.env, PATH: `${path.dirname(host)}:${process.env.PATH}`, XDG_RUNTIME_DIR: runtimeDir };
  delete env.DORV_DEV_SOCK;
  const client = new DebugClient(adapter.command, adapter.args[0], configuration.type, { env }, true);
  client.defaultTimeout = 20000;
  await client.start();
  const adapterProcess = client._adapterProcess;
  const adapterEnded = new Promise((resolve) => adapterProcess.once('exit', (code) => resolve(code)));
  try {
    const initialized = client.waitForEvent('initialized');
    await client.initializeRequest({ adapterID: 'dorv', linesStartAt1: true, pathFormat: 'path' });
    await initialized;
    const launched = await client.launchRequest(filled);
    assert.ok(launched.success);
    await client.setExceptionBreakpointsRequest({ filters });
    const exited = client.waitForEvent('exited');
    const terminated = client.waitForEvent('terminated');
    await client.configurationDoneRequest();
    assert.equal((await exited).body.exitCode, 0);
    await terminated;
    await client.disconnectRequest({});
    assert.equal(await adapterEnded, 0);
  } finally {
    if (adapterProcess.exitCode === null && adapterProcess.signalCode === null) await client.stop();
    fs.rmSync(folder, { recursive: true, force: true });
    fs.rmSync(runtimeDir, { recursive: true, force: true });
  }
});
