// Every command the page can send, by name: the arguments as they go over the wire
// (composite records as their JSON text) and the answer that comes back. `invoke`, the
// wrappers and the tests' fake cores are all typed through this one map, so a misspelt
// name or a wrong argument fails the type check instead of reaching the core.
//
// Each subsystem's file here declares its own part, and `commands/<subsystem>.ts` its wrappers;
// a new command is one entry here and a wrapper there. These files hold types only and import
// nothing but each other, so the bridge and the wrappers both read them without a circle.

import type { AssistantCommands } from './assistant';
import type { FrameworkCommands } from './framework';
import type { MediaCommands } from './media';
import type { ShellCommands } from './shell';
import type { TestProfileCommands } from './testProfile';
import type { TransferCommands } from './transfers';
import type { WorkspaceCommands } from './workspace';

export type { Command, NoArgs } from './command';

export interface CommandMap
  extends ShellCommands,
    MediaCommands,
    TransferCommands,
    WorkspaceCommands,
    AssistantCommands,
    FrameworkCommands,
    TestProfileCommands {}

export type CommandName = keyof CommandMap;
export type CommandArgs<K extends CommandName> = CommandMap[K]['args'];
export type CommandAnswer<K extends CommandName> = CommandMap[K]['answer'];
