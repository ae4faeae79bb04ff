export type { Command, CommandAnswer, CommandArgs, CommandMap, CommandName, NoArgs } from '../map';
export * from './events';
export * from './shell';
export * from './media';
export * from './transfers';
export * from './workspace';
export * from './assistant';
export * from './framework';
export * from './testProfile';
