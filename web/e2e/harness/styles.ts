// Styles for views that a journey's script mounts in the application's page.

/** Adds `css` to the page as a constructed sheet, which the page's style policy allows. */
export function adoptStyles(css: string): void {
  const sheet = new CSSStyleSheet();
  sheet.replaceSync(css);
  document.adoptedStyleSheets = [...document.adoptedStyleSheets, sheet];
}
