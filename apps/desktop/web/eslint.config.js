// The page's lint rules: the recommended JavaScript and TypeScript sets and the rules of hooks.
import js from "@eslint/js";
import reactHooks from "eslint-plugin-react-hooks";
import tseslint from "typescript-eslint";

export default tseslint.config(
  { ignores: ["dist/", "node_modules/"] },
  js.configs.recommended,
  ...tseslint.configs.recommended,
  {
    files: ["**/*.{ts,tsx}"],
    plugins: { "react-hooks": reactHooks },
    rules: {
      ...reactHooks.configs.recommended.rules,
    },
  },
  {
    // Build scripts and page tests: they run in Node and hand functions to the browser, so each
    // file uses both sets of globals; the type check does not cover them either way.
    files: ["**/*.{js,mjs}"],
    rules: { "no-undef": "off" },
  },
);
