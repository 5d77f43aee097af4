// The packaged editor extension, used as the editor uses it: its manifest
// read from the .vsix, the adapter started exactly as the extension starts
// it, and one whole debugging session driven through it by the editors'
// own test client. Run by ctest with node's test runner:
//
//   DORV_VSIX=... DORV_HOST=... DORV_EXAMPLES=... node --test vscode_session.test.js
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { DebugClient } = require('@vscode/debugadapter-testsupport');

const vsix = process.env.DORV_VSIX;
const host = process.env.DORV_HOST;
const examples = process.env.DORV_EXAMPLES;

let unpacked, runtimeDir, manifest, debuggerEntry;

before(() => {
  unpacked = fs.mkdtempSync(path.join(os.tmpdir(), 'dorv-vsix-'));
  runtimeDir = fs.mkdtempSync(path.join(os.tmpdir(), 'dorv-vsix-run-'));
  fs.chmodSync(runtimeDir, 0o700);
  execFileSync('python3', ['-m', 'zipfile', '-e', vsix, unpacked]);
  manifest = JSON.parse(fs.readFileSync(path.join(unpacked, 'extension', 'package.json'), 'utf8'));
  debuggerEntry = manifest.contributes.debuggers.find((d) => d.type === 'dorv');
});

after(() => {
  fs.rmSync(unpacked, { recursive: true, force: true });
  fs.rmSync(runtimeDir, { recursive: true, force: true });
});

test('the manifest declares the dorv debugger with its launch and attach attributes', () => {
  assert.ok(debuggerEntry, 'a debugger of type dorv');
  const launch = debuggerEntry.configurationAttributes.launch;
  assert.deepEqual(Object.keys(launch.properties).sort(),
                   ['args', 'cwd', 'env', 'program', 'sourceRoot', 'stopOnEntry']);
  assert.deepEqual(launch.required, ['program']);
  assert.deepEqual(Object.keys(debuggerEntry.configurationAttributes.attach.properties).sort(),
                   ['pid', 'socket', 'sourceRoot']);
  for (const [name, attribute] of Object.entries(launch.properties)) {
    assert.ok(attribute.description, `launch attribute ${name} is described`);
  }
  assert.equal(debuggerEntry.initialConfigurations[0].type, 'dorv');
  assert.ok(debuggerEntry.configurationSnippets.some((s) => s.body.request === 'attach'));
  assert.equal(manifest.version, process.env.DORV_VERSION, 'the extension carries the project\'s version');
  assert.equal(manifest.main, './extension.js');
  assert.ok(fs.existsSync(path.join(unpacked, 'extension', 'extension.js')));
});

test('a session through the packaged extension stops on the error, takes a restart and exits', async () => {
  // The extension's own choice of command, with the editor's defaults for
  // its settings; the host is found on PATH as an installed one would be.
  const { adapterCommand } = require(path.join(unpacked, 'extension', 'adapter.js'));
  const { command, args } = adapterCommand({ get: (name, fallback) => fallback });
  assert.equal(command, 'dorv-host');
  assert.deepEqual(args, ['dap']);
  const env = { ...process.env, PATH: `${path.dirname(host)}:${process.env.PATH}`, XDG_RUNTIME_DIR: runtimeDir };
  delete env.DORV_DEV_SOCK;
  process.env.PATH = env.PATH;

  const client = new DebugClient(command, args[0], debuggerEntry.type, { env }, true);
  client.defaultTimeout = 20000;
  await client.start();
  const adapter = client._adapterProcess;
  const adapterEnded = new Promise((resolve) => adapter.once('exit', (code, signal) => resolve({ code, signal })));
  try {
    const initialized = client.waitForEvent('initialized');
    const init = await client.initializeRequest({ adapterID: 'dorv', linesStartAt1: true, columnsStartAt1: true, pathFormat: 'path' });
    assert.deepEqual(init.body.exceptionBreakpointFilters.map((f) => f.filter), ['unhandled']);
    await initialized;

    const configuration = { ...debuggerEntry.initialConfigurations[0],
                            program: path.join(examples, 'bounds'), args: [], cwd: examples,
                            env: { DORV_EDITOR_TEST: '1' }, stopOnEntry: false };
    await client.launchRequest(configuration);
    await client.setExceptionBreakpointsRequest({ filters: ['unhandled'] });
    const stopped = client.waitForEvent('stopped');
    await client.configurationDoneRequest();
    assert.equal((await stopped).body.reason, 'exception');

    const info = await client.exceptionInfoRequest({ threadId: 1 });
    assert.equal(info.body.exceptionId, 'BoundsError');
    const trace = await client.stackTraceRequest({ threadId: 1 });
    assert.deepEqual(trace.body.stackFrames.map((f) => f.name), ['lookup', 'fetch', 'main']);

    const exited = client.waitForEvent('exited');
    const terminated = client.waitForEvent('terminated');
    const chosen = await client.evaluateRequest({ expression: '(restart use-value)', context: 'repl' });
    assert.ok(chosen.success);
    assert.equal((await exited).body.exitCode, 0);
    await terminated;
    await client.disconnectRequest({});
    assert.deepEqual(await adapterEnded, { code: 0, signal: null });
  } finally {
    if (adapter.exitCode === null && adapter.signalCode === null) await client.stop();
  }
});
