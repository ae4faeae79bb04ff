// Mounting a harness view that reports its handle once it is set up.
import { mount, unmount, type Component } from 'svelte';

/** The handle a view's `onapi` prop is handed. */
type Reported<Props> = Props extends { onapi: (api: infer Api) => void } ? Api : never;

/**
 * Mounts `view` into `target` with `props`, and answers the handle the view hands to its `onapi`
 * prop, given `destroy()`, which unmounts the view and removes `target`.
 */
export function mountReporting<Props extends { onapi: (api: never) => void }>(
  view: Component<Props>,
  target: HTMLElement,
  props: Omit<Props, 'onapi'>,
): Promise<Reported<Props> & { destroy(): void }> {
  return new Promise((resolve) => {
    const mounted = mount(view, {
      target,
      props: {
        ...props,
        onapi: (api: Reported<Props>) =>
          resolve(
            Object.assign(api as Reported<Props> & object, {
              destroy() {
                void unmount(mounted);
                target.remove();
              },
            }),
          ),
      } as unknown as Props,
    });
  });
}
