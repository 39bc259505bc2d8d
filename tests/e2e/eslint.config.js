// ESLint for the web panel: the modules of web/panel/ and the classic script
// web/theme.js (web/qrcode.js is a vendored library, left as published).
// Run by the test suite (ctest -R panel_lint) from the repository's root:
//   node tests/e2e/node_modules/eslint/bin/eslint.js -c tests/e2e/eslint.config.js web
import js from '@eslint/js';
import globals from 'globals';

const rules = {
  eqeqeq: ['error', 'always'],
  'no-shadow': 'error',
  'no-implicit-coercion': ['error', { allow: ['!!'] }],
  'no-throw-literal': 'error',
  'prefer-const': 'error',
  'no-var': 'error',
  'no-unused-vars': ['error', { caughtErrors: 'none' }],
};

export default [
  { ignores: ['web/qrcode.js'] },
  { files: ['web/**/*.js'], ...js.configs.recommended },
  {
    files: ['web/panel/**/*.js'],
    languageOptions: { ecmaVersion: 2022, sourceType: 'module', globals: globals.browser },
    linterOptions: { reportUnusedDisableDirectives: 'error' },
    rules,
  },
  {
    // Runs before the style sheets, in every browser the panel supports.
    files: ['web/theme.js'],
    languageOptions: { ecmaVersion: 5, sourceType: 'script', globals: globals.browser },
    rules: { ...rules, 'no-var': 'off', 'prefer-const': 'off' },
  },
];
