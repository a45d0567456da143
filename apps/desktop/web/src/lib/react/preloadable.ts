import { createElement, use, type ComponentType } from "react";

// A component whose code is loaded apart from the page's first script. Rendered before its code is
// there, it suspends (the nearest Suspense boundary shows its fallback) until the code has loaded;
// `preload` starts loading early, so that a later first render needs no wait. A load that failed
// stays failed: the render throws its error.
export function preloadable<P extends object>(load: () => Promise<ComponentType<P>>) {
  let loaded: ComponentType<P> | undefined;
  let loading: Promise<void> | undefined;
  const preload = (): Promise<void> =>
    (loading ??= load().then((component) => {
      loaded = component;
    }));
  function Preloadable(props: P) {
    if (loaded === undefined) use(preload());
    return createElement(loaded as ComponentType<P>, props);
  }
  return Object.assign(Preloadable, { preload });
}
