import { act, render, screen } from "@testing-library/react";
import { Component, Suspense, type ReactNode } from "react";
import { describe, expect, it, vi } from "vitest";
import { preloadable } from "../../src/lib/react/preloadable";

function Shown({ text }: { text: string }) {
  return <p>{text}</p>;
}

class Caught extends Component<{ children: ReactNode }, { error: string | null }> {
  state = { error: null };
  static getDerivedStateFromError(error: unknown) {
    return { error: String(error) };
  }
  render() {
    return this.state.error ?? this.props.children;
  }
}

describe("preloadable", () => {
  it("waits for its code the first time and, once loaded, draws at once without a fallback", async () => {
    let finish: (component: typeof Shown) => void = () => {};
    const load = vi.fn(() => new Promise<typeof Shown>((resolve) => (finish = resolve)));
    const Lazy = preloadable(load);
    // A render that suspends is awaited, so that React retries it when the code is there.
    const first = await act(async () =>
      render(
        <Suspense fallback="loading">
          <Lazy text="one" />
        </Suspense>,
      ),
    );
    expect(screen.getByText("loading")).toBeTruthy();
    await act(async () => finish(Shown));
    expect(screen.getByText("one")).toBeTruthy();
    first.unmount();

    render(
      <Suspense fallback="loading">
        <Lazy text="two" />
      </Suspense>,
    );
    expect(screen.getByText("two")).toBeTruthy();
    expect(screen.queryByText("loading")).toBeNull();
    await Lazy.preload();
    expect(load).toHaveBeenCalledTimes(1);
  });

  it("a preload ahead of the first draw leaves nothing to wait for", async () => {
    const Lazy = preloadable(() => Promise.resolve(Shown));
    await Lazy.preload();
    render(
      <Suspense fallback="loading">
        <Lazy text="ready" />
      </Suspense>,
    );
    expect(screen.getByText("ready")).toBeTruthy();
  });

  it("a load that failed shows its error and is not tried again", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    const load = vi.fn((): Promise<typeof Shown> => Promise.reject(new Error("chunk missing")));
    const Lazy = preloadable(load);
    await act(async () =>
      render(
        <Caught>
          <Suspense fallback="loading">
            <Lazy text="never" />
          </Suspense>
        </Caught>,
      ),
    );
    expect(screen.getByText("Error: chunk missing")).toBeTruthy();
    await expect(Lazy.preload()).rejects.toThrow("chunk missing");
    expect(load).toHaveBeenCalledTimes(1);
  });
});
