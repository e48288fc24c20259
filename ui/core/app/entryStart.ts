import { SessionStore } from "../api/session";
import { markStartup } from "./startupMarks";
import { loadWorkbench } from "./workbenchLoader";

// The entry imports this module first: imports are evaluated before the
// importing module's body, so only here does the work below precede the
// framework's own evaluation.
markStartup("module-evaluated");

// With a stored session the shell is the first screen: its module is fetched
// while the framework starts, not after. A failed fetch is the root's to show.
if (SessionStore.get() !== null) loadWorkbench().catch(() => undefined);
