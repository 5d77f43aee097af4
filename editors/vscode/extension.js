// The Dorv debugger in the editor: the debug type "dorv", served by
// `dorv-host dap` on standard input and output (see adapter.js).
'use strict';

const vscode = require('vscode');
const { adapterCommand } = require('./adapter');

class HostAdapterFactory {
  createDebugAdapterDescriptor(session) {
    const { command, args } = adapterCommand(vscode.workspace.getConfiguration('dorv', session.workspaceFolder));
    return new vscode.DebugAdapterExecutable(command, args);
  }
}

// A launch with no launch.json (F5 on a bare folder) gets the one
// configuration the manifest offers, with the program still to be named.
class ConfigurationProvider {
  resolveDebugConfiguration(folder, config) {
    if (!config.type && !config.request && !config.name) {
      return vscode.window.showInformationMessage('Add a "dorv" launch configuration naming the program to run (Run > Add Configuration).').then(() => undefined);
    }
    return config;
  }
}

function activate(context) {
  context.subscriptions.push(
    vscode.debug.registerDebugAdapterDescriptorFactory('dorv', new HostAdapterFactory()),
    vscode.debug.registerDebugConfigurationProvider('dorv', new ConfigurationProvider()));
}

function deactivate() {}

module.exports = { activate, deactivate };
