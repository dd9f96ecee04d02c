// The page's lint: the recommended rules of eslint, typescript-eslint (without type information: vue-tsc checks
// the types) and eslint-plugin-vue for Vue 3 (as errors, so that CTest fails on them), for faults rather than
// layout. The page keeps its own style, so no formatting rule is added and eslint-plugin-vue's layout rules are off.
import js from '@eslint/js'
import { defineConfig, globalIgnores } from 'eslint/config'
import pluginVue from 'eslint-plugin-vue'
import globals from 'globals'
import tseslint from 'typescript-eslint'

export default defineConfig(
  globalIgnores(['dist/', 'node_modules/']),
  js.configs.recommended,
  tseslint.configs.recommended,
  pluginVue.configs['flat/recommended-error'],
  pluginVue.configs['no-layout-rules'],
  {
    files: ['**/*.vue'],
    languageOptions: { parserOptions: { parser: tseslint.parser } },
  },
  {
    files: ['**/*.ts', '**/*.vue'],
    languageOptions: { globals: globals.browser },
  },
  {
    // The browser tests and this file run in node.
    files: ['**/*.js', '**/*.mjs'],
    languageOptions: { globals: globals.node },
  },
  {
    // The browser tests' evaluate callbacks run in the page.
    files: ['e2e/**/*.mjs'],
    languageOptions: { globals: globals.browser },
  },
  {
    // A test mounts small host components of its own beside each other.
    files: ['tests/**/*.ts'],
    rules: { 'vue/one-component-per-file': 'off' },
  },
)
