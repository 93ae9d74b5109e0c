// The player bar: the landmark "Now playing" at the foot of every page.

// A script's function, run in the page: the title and the artist the bar
// shows, its first two texts before its first control.
export const NOW_PLAYING = `const nowPlaying = (bar) => {
  const texts = [];
  const walker = document.createTreeWalker(bar, NodeFilter.SHOW_ELEMENT);
  for (let el = walker.nextNode(); el; el = walker.nextNode()) {
    if (el.matches('button, [role="slider"]')) break;
    if (el.children.length === 0 && el.textContent.trim() !== '' && el.closest('[aria-hidden="true"]') === null) texts.push(el.textContent);
  }
  return texts;
};`;

// What the player bar shows: title, artist, play button and position.
export const playerBar = (app) =>
  app.exec(`${NOW_PLAYING}
    const footer = document.querySelector('footer[aria-label="Now playing"]');
    const play = footer?.querySelector('button[aria-label="Play"], button[aria-label="Pause"]');
    const [title = null, artist = null] = footer ? nowPlaying(footer) : [];
    return {
      title,
      artist,
      button: play?.getAttribute('aria-label') ?? null,
      position: Number(footer?.querySelector('[aria-label="Playback position"]')?.getAttribute('aria-valuenow') ?? -1),
    };`);
