// Names as the DJ sees them. A file or playlist name whose bytes are not
// UTF-8 (written in Latin-1 on an older system) reaches the page with each
// such byte as a lone UTF-16 surrogate, so that the path handed back to the
// program names the real file; on screen each one is the visible U+FFFD.
const LONE_SURROGATE = /[\uD800-\uDBFF](?![\uDC00-\uDFFF])|(?<![\uD800-\uDBFF])[\uDC00-\uDFFF]/g;

export function shownText(text: string): string {
  return text.replace(LONE_SURROGATE, '\uFFFD');
}
