// ESLint over the page: the recommended JavaScript and TypeScript rules, the
// rules of hooks, and a boundary between pages: a page's folder under
// src/pages/ (and its top-level file there) imports no other page's folder or
// file. What two pages share lives outside src/pages/.
import js from '@eslint/js';
import reactHooks from 'eslint-plugin-react-hooks';
import globals from 'globals';
import tseslint from 'typescript-eslint';

// Each page: its folder under src/pages/ and the file that routes to it.
const PAGES = [
  { folder: 'devices', file: 'DevicesPage' },
  { folder: 'library', file: 'LibraryPage' },
  { folder: 'missing-art', file: 'MissingArtPage' },
  { folder: 'playlists', file: 'PlaylistsPage' },
  { folder: null, file: 'SearchPage' },
  { folder: null, file: 'SettingsPage' },
];

function otherPages(page, prefix) {
  const others = PAGES.filter((other) => other !== page);
  return [
    ...others.filter((other) => other.folder).map((other) => `${prefix}${other.folder}/*`),
    ...others.map((other) => `${prefix}${other.file}`),
  ];
}

const pageBoundary = PAGES.map((page) => ({
  files: [
    ...(page.folder ? [`src/pages/${page.folder}/**/*.{ts,tsx}`] : []),
    `src/pages/${page.file}.{ts,tsx}`,
    `src/pages/${page.file}.*.{ts,tsx}`,
  ],
  rules: {
    'no-restricted-imports': [
      'error',
      {
        patterns: [
          {
            group: [...otherPages(page, '../'), ...otherPages(page, './'), ...otherPages(page, '**/pages/')],
            message: "A page does not import another page's code: move what both need out of src/pages/.",
          },
        ],
      },
    ],
  },
}));

export default tseslint.config(
  { ignores: ['dist/', 'node_modules/'] },
  js.configs.recommended,
  ...tseslint.configs.recommended,
  {
    files: ['**/*.{ts,tsx}'],
    languageOptions: {
      ecmaVersion: 2022,
      globals: { ...globals.browser },
    },
    plugins: { 'react-hooks': reactHooks },
    rules: {
      ...reactHooks.configs.recommended.rules,
      // Leading underscores name parameters kept for a signature's shape.
      '@typescript-eslint/no-unused-vars': ['error', { argsIgnorePattern: '^_', varsIgnorePattern: '^_' }],
    },
  },
  {
    files: ['vite.config.ts', 'scripts/**/*.{js,mjs}', 'eslint.config.js', 'src/**/*.test.{ts,tsx}', 'src/test/**'],
    languageOptions: { globals: { ...globals.node } },
  },
  ...pageBoundary,
);
