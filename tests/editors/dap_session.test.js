// The adapter as an editor drives it, through the editors' own DAP test
// client: launch settings (cwd, env, stopOnEntry, a program that is not
// there), absolute sources, globals read and written by name, and attach
// to a program already stopped under `dorv-host run --break`.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { DebugClient } = require('@vscode/debugadapter-testsupport');

const host = process.env.DORV_HOST;
const examples = process.env.DORV_EXAMPLES;
const tally = process.env.DORV_TALLY;
const source = path.resolve(__dirname, '..', '..');

function privateDir(prefix) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  fs.chmodSync(dir, 0o700);
  return dir;
}

// A started adapter with its output events gathered by category; ends the
// adapter when the test is done.
async function session(t, runtimeDir) {
  const env = { ...process.env, XDG_RUNTIME_DIR: runtimeDir };
  delete env.DORV_DEV_SOCK;
  const client = new DebugClient(host, 'dap', 'dorv', { env }, true);
  client.defaultTimeout = 20000;
  await client.start();
  const adapter = client._adapterProcess;
  const ended = new Promise((resolve) => adapter.once('exit', (code) => resolve(code)));
  const outputs = [];
  client.on('output', (e) => outputs.push(e.body));
  t.after(async () => {
    if (adapter.exitCode === null && adapter.signalCode === null) await client.stop();
  });
  const initialized = client.waitForEvent('initialized');
  await client.initializeRequest({ adapterID: 'dorv', linesStartAt1: true, columnsStartAt1: true, pathFormat: 'path' });
  await initialized;
  const text = (category) => outputs.filter((o) => o.category === category).map((o) => o.output).join('');
  return { client, ended, text };
}

// Launches with the unhandled filter set; resolves once configured.
async function launch(client, args) {
  const launched = await client.launchRequest(args);
  assert.ok(launched.success, launched.message);
  await client.setExceptionBreakpointsRequest({ filters: ['unhandled'] });
  await client.configurationDoneRequest();
}

test('launch runs the program in cwd with env added, and a missing program fails the launch itself', async (t) => {
  const runtimeDir = privateDir('dorv-dap-run-');
  const folder = fs.realpathSync(privateDir('dorv-dap-cwd-'));
  t.after(() => { fs.rmSync(runtimeDir, { recursive: true, force: true }); fs.rmSync(folder, { recursive: true, force: true }); });

  const { client, ended, text } = await session(t, runtimeDir);
  const missing = path.join(folder, 'no-such-program');
  await assert.rejects(client.launchRequest({ program: missing }), (e) => {
    assert.match(e.message, new RegExp(`${missing.replace(/[.*+?^${}()|[\]\\/]/g, '\\$&')}: No such file or directory`));
    return true;
  });
  const exited = client.waitForEvent('exited');
  const terminated = client.waitForEvent('terminated');
  await launch(client, { program: tally, cwd: folder, env: { DORV_TALLY_WORD: 'bar' } });
  assert.equal((await exited).body.exitCode, 0);
  await terminated;
  assert.equal(text('stdout'), `cwd ${folder}\nword bar\ncounted to 3\n`);
  await client.disconnectRequest({});
  assert.equal(await ended, 0);
});

test('stopOnEntry stops at the first poll point; a global is read, written and read again by the program', async (t) => {
  const runtimeDir = privateDir('dorv-dap-run-');
  t.after(() => fs.rmSync(runtimeDir, { recursive: true, force: true }));
  const { client, ended, text } = await session(t, runtimeDir);
  const stopped = client.waitForEvent('stopped');
  await launch(client, { program: tally, stopOnEntry: true, sourceRoot: source });
  assert.equal((await stopped).body.reason, 'entry');

  const trace = await client.stackTraceRequest({ threadId: 1 });
  const main = trace.body.stackFrames[0];
  assert.equal(main.name, 'main');
  assert.equal(main.source.path, path.join(source, 'tests', 'editors', 'tally.c'));
  assert.ok(path.isAbsolute(main.source.path) && fs.existsSync(main.source.path));
  assert.deepEqual([main.line, main.column], [24, 1]);

  const scopes = (await client.scopesRequest({ frameId: main.id })).body.scopes;
  const globals = scopes.find((s) => s.name === 'Globals').variablesReference;
  const listed = (await client.variablesRequest({ variablesReference: globals })).body.variables;
  assert.deepEqual(listed.map((v) => [v.name, v.type]), [['tally/limit', 'global, 8 bytes'], ['tally/seen', 'cell, 16 bytes']]);
  assert.match(listed[0].value, /^3 \(f64 [^,]+, 0x0300000000000000\)$/);

  const read = await client.evaluateRequest({ expression: 'tally/limit', context: 'hover' });
  assert.match(read.body.result, /^3 /);
  await assert.rejects(client.evaluateRequest({ expression: 'tally/nope', context: 'repl' }),
                       /no global, cell or watch is named tally\/nope/);
  await assert.rejects(client.setVariableRequest({ variablesReference: globals, name: 'tally/nope', value: '9' }),
                       /no cell or global is named tally\/nope/);
  await assert.rejects(client.setVariableRequest({ variablesReference: globals, name: 'tally/seen', value: '9' }),
                       /16 bytes, not 8/);
  const set = await client.setVariableRequest({ variablesReference: globals, name: 'tally/limit', value: '5' });
  assert.match(set.body.value, /^5 /);
  assert.match((await client.evaluateRequest({ expression: 'tally/limit', context: 'watch' })).body.result, /^5 /);

  const exited = client.waitForEvent('exited');
  await client.continueRequest({ threadId: 1 });
  assert.equal((await exited).body.exitCode, 0);
  assert.match(text('stdout'), /counted to 5\n$/);
  await client.disconnectRequest({});
  assert.equal(await ended, 0);
});

test('attach joins a program stopped under dorv-host run --break, takes a restart, and disconnect leaves both running', async (t) => {
  const runtimeDir = privateDir('dorv-dap-run-');
  t.after(() => fs.rmSync(runtimeDir, { recursive: true, force: true }));
  const env = { ...process.env, XDG_RUNTIME_DIR: runtimeDir };
  delete env.DORV_DEV_SOCK;
  const hosted = spawn(host, ['run', '--break', '--', path.join(examples, 'divide'), '0', '0'], { env, stdio: ['pipe', 'pipe', 'pipe'] });
  let err = '', out = '';
  hosted.stderr.on('data', (d) => { err += d; });
  hosted.stdout.on('data', (d) => { out += d; });
  const hostEnded = new Promise((resolve) => hosted.once('exit', (code) => resolve(code)));
  t.after(() => { if (hosted.exitCode === null) hosted.kill('SIGKILL'); });
  const waitFor = async (what, check) => {
    for (const start = Date.now(); !check(); await new Promise((r) => setTimeout(r, 20)))
      if (Date.now() - start > 20000) throw new Error(`no ${what}: ${err}`);
  };
  await waitFor('prompt', () => err.includes('restart? ('));
  const pid = Number(/program (\d+) connected/.exec(err)[1]);

  const { client, ended } = await session(t, runtimeDir);
  const stopped = client.waitForEvent('stopped');
  const attached = await client.attachRequest({ pid, sourceRoot: source });
  assert.ok(attached.success);
  await client.setExceptionBreakpointsRequest({ filters: ['unhandled'] });
  await client.configurationDoneRequest();
  assert.equal((await stopped).body.reason, 'exception');
  const info = await client.exceptionInfoRequest({ threadId: 1 });
  assert.equal(info.body.exceptionId, 'ArithError');
  const frames = (await client.stackTraceRequest({ threadId: 1 })).body.stackFrames;
  assert.equal(frames[0].source.path, path.join(source, 'examples', 'divide.c'));

  const continued = client.waitForEvent('continued');
  const again = new Promise((resolve) => client.once('stopped', resolve));
  assert.ok((await client.evaluateRequest({ expression: '(restart retry)', context: 'repl' })).success);
  await continued;
  await again;  // the second divisor is 0 too: stopped again
  await client.disconnectRequest({});
  assert.equal(await ended, 0);

  // The program and its host are still there, stopped, and the host's own
  // prompt still decides: no restart, and the runtime reports the error.
  assert.equal(hosted.exitCode, null);
  process.kill(pid, 0);
  hosted.stdin.end('\n');
  assert.equal(await hostEnded, 134);
  assert.equal(out, '84 / 0\nretry\n84 / 0\n');
});

test('disconnect with terminateDebuggee false leaves a launched program to run to its end', async (t) => {
  const runtimeDir = privateDir('dorv-dap-run-');
  const folder = fs.realpathSync(privateDir('dorv-dap-cwd-'));
  t.after(() => { fs.rmSync(runtimeDir, { recursive: true, force: true }); fs.rmSync(folder, { recursive: true, force: true }); });
  const { client, ended } = await session(t, runtimeDir);
  const stopped = client.waitForEvent('stopped');
  const started = client.waitForEvent('process');
  await launch(client, { program: tally, stopOnEntry: true, cwd: folder });
  await stopped;
  const pid = (await started).body.systemProcessId;
  await client.disconnectRequest({ terminateDebuggee: false });
  // The stopped program goes on, and the adapter stays its host, quietly,
  // until it ends.
  assert.equal(await ended, 0);
  assert.throws(() => process.kill(pid, 0), /ESRCH/);
});
