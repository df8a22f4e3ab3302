// ESLint for the page script, its tests and the S3 and RADOS Gateway tests. scripts/test runs it
// from the repository root with --config, so that the page script outside this folder is linted
// with these packages.
import js from "@eslint/js";
import globals from "globals";

export default [
  js.configs.recommended,
  {
    files: ["apps/launcher/ui/dist/main.js"],
    languageOptions: { sourceType: "module", globals: globals.browser },
  },
  {
    // The tests run in Node, but the functions they hand to page.evaluate run in the page.
    files: ["tests/page/**/*.mjs"],
    languageOptions: { sourceType: "module", globals: { ...globals.node, ...globals.browser } },
  },
  {
    files: ["tests/s3/**/*.mjs", "tests/rgw/**/*.mjs"],
    languageOptions: { sourceType: "module", globals: globals.node },
  },
];
