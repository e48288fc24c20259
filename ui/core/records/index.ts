export * from "./auth";
export * from "./ledger";
export * from "./sync";
export * from "./elevators";
export * from "./detection";
