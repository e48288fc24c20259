import { defineConfig, mergeConfig } from "vitest/config";
import viteConfig from "./vite.config.ts";

// The property test of the queue against the real host's outbox: node, no DOM.
export default mergeConfig(
  viteConfig,
  defineConfig({
    test: {
      environment: "node",
      include: ["proptests/**/*.test.ts"],
    },
  }),
);
