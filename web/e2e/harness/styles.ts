// Styles for views that a journey's script mounts in the application's page.

/** Adds `css` to the page as a constructed sheet, which the page's style policy allows. */
export function adoptStyles(css: string): void {
  const sheet = new CSSStyleSheet();
  sheet.replaceSync(css);
  document.adoptedStyleSheets = [...document.adoptedStyleSheets, sheet];
}

const adopted = new Set<string>();

/**
 * Adopts, once, the style sheet that the bundled script named `name` carries in
 * `window[name].styles`; without a bundle (a page that loads the styles itself) it does nothing.
 */
export function adoptBundledStyles(name: string): void {
  const css = (window as unknown as Record<string, { styles?: string } | undefined>)[name]?.styles;
  if (!css || adopted.has(name)) return;
  adopted.add(name);
  adoptStyles(css);
}
