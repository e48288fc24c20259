import { markStartup } from "./startupMarks";

// The entry imports this module first: imports are evaluated before the
// importing module's body, so only here does the mark precede the framework's
// own evaluation.
markStartup("module-evaluated");
