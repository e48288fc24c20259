import { markStartup } from "./startupMarks";

export type WorkbenchModule = typeof import("./Workbench");

let loading: Promise<WorkbenchModule> | undefined;

/**
 * The workbench module, fetched once. A failed fetch is not kept, so the next
 * caller tries again.
 */
export function loadWorkbench(): Promise<WorkbenchModule> {
  loading ??= import("./Workbench").then(
    (module) => {
      markStartup("rest-loaded");
      return module;
    },
    (err: unknown) => {
      loading = undefined;
      throw err;
    },
  );
  return loading;
}
