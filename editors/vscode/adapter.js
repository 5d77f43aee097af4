// How the extension starts its debug adapter: `dorv-host dap`, with the
// host taken from the `dorv.hostPath` setting (a bare name is found on
// PATH). Kept apart from extension.js, which needs the editor's API, so
// that a test can start the adapter exactly as the editor would.
'use strict';

const manifest = require('./package.json');

const hostSetting = 'hostPath';
const defaultHost = manifest.contributes.configuration.properties[`dorv.${hostSetting}`].default;

// settings: an object with get(name, fallback), as the editor's
// WorkspaceConfiguration for the "dorv" section has.
function adapterCommand(settings) {
  const configured = settings && settings.get(hostSetting, defaultHost);
  const command = typeof configured === 'string' && configured.trim() !== '' ? configured.trim() : defaultHost;
  return { command, args: ['dap'] };
}

module.exports = { adapterCommand, defaultHost };
