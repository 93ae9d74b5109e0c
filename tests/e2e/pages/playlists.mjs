// The Playlists page: its grid of playlist cards, the Create Playlist
// dialog (also opened from the sidebar) and the Add Tracks picker.
import { queries } from '../lookup.mjs';

const GRID = { role: 'list', name: 'Playlists' };

// The card of the playlist `name`: its cover button carries the name.
export const playlistCard = (app, name, options = {}) => queries(app).byRole('button', name, { within: GRID, ...options });

// The grid's first card, which opens the Create Playlist dialog.
export const createCard = (app) => queries(app).byRole('button', 'Create Playlist', { within: GRID, partial: true });

// The open Create Playlist dialog, its name field and its Create button.
export const createDialog = (app) => queries(app).byRole('dialog', 'Create Playlist');
export const createDialogField = async (app) => queries(app).byRole('textbox', 'Playlist name', { within: await createDialog(app) });
export const submitCreate = async (app) => queries(app).clickButton('Create', { within: await createDialog(app) });

// The Add Tracks picker, its search field and the entry of `title` (the
// entry's button shows the title on a line of its own).
export const picker = (app) => queries(app).byRole('dialog', 'Add Tracks');
export const pickerField = async (app) => queries(app).byRole('textbox', 'Search your library', { within: await picker(app) });
export const pickerEntry = (app, title) =>
  queries(app).byRole('button', undefined, { within: { role: 'list', name: 'Tracks', within: { role: 'dialog', name: 'Add Tracks' } }, has: title });
