export * from './wire';
export * from './errors';
export { BrokerClient, brokerClient, updateBrokerToken, rpcUrl } from './client';
export { brokerPasswordLogin } from './login';
export * from './session';
export * from './graph';
export * from './variants';
export * from './library';
