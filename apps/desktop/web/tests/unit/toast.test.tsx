import { act, render, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { ToastProvider, useToast, type ToastApi } from "../../src/ui/Toast";

let api: ToastApi;
function Grab() {
  api = useToast();
  return null;
}

function titles(): string[] {
  const list = within(screen.getByRole("region", { name: "Notifications" })).getByRole("status");
  return Array.from(list.querySelectorAll("li")).map((li) => li.querySelector("p")!.textContent ?? "");
}

describe("toast queue", () => {
  beforeEach(() => {
    vi.useFakeTimers();
    render(
      <ToastProvider>
        <Grab />
      </ToastProvider>,
    );
  });
  afterEach(() => vi.useRealTimers());

  it("shows at most four: a fifth drops the oldest", () => {
    act(() => {
      for (const title of ["one", "two", "three", "four"]) api.show({ tone: "danger", title });
    });
    expect(titles()).toEqual(["one", "two", "three", "four"]);
    act(() => void api.show({ tone: "danger", title: "five" }));
    expect(titles()).toEqual(["two", "three", "four", "five"]);
  });

  it("keeps a danger toast until it is dismissed and lets others go after 4.5 s", () => {
    act(() => {
      api.show({ tone: "danger", title: "Settings not saved", description: "disk full" });
      api.show({ title: "Copied" });
      api.show({ tone: "success", title: "Saved", duration: 1000 });
    });
    act(() => void vi.advanceTimersByTime(1000));
    expect(titles()).toEqual(["Settings not saved", "Copied"]);
    act(() => void vi.advanceTimersByTime(3499));
    expect(titles()).toEqual(["Settings not saved", "Copied"]);
    act(() => void vi.advanceTimersByTime(1));
    expect(titles()).toEqual(["Settings not saved"]);
    act(() => void vi.advanceTimersByTime(600_000));
    expect(screen.getByText("disk full")).toBeTruthy();
    act(() => screen.getByRole("button", { name: "Dismiss notification" }).click());
    expect(titles()).toEqual([]);
  });

  it("numbers toasts from 1 for the life of the page", () => {
    let ids: number[] = [];
    act(() => {
      ids = [api.show({ title: "a" }), api.show({ title: "b" })];
    });
    expect(ids).toEqual([1, 2]);
  });
});

it("names its provider when used outside it", () => {
  vi.spyOn(console, "error").mockImplementation(() => {});
  expect(() => render(<Grab />)).toThrow("useToast must be used inside <ToastProvider>");
  vi.restoreAllMocks();
});
