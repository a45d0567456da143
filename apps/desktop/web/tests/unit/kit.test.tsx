import { render, screen } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { Button } from "../../src/ui/Button";
import { Field, TextInput } from "../../src/ui/Form";
import { markImageFor } from "../../src/ui/Lettering";
import { ErrorState } from "../../src/ui/States";

describe("UI kit", () => {
  it.each([
    [22, "zephalt-mark-64"],
    [32, "zephalt-mark-64"],
    [36, "zephalt-mark-128"],
    [64, "zephalt-mark-128"],
    [88, "zephalt-mark-256"],
  ])("a mark shown at %s pixels uses %s", (size, image) => {
    expect(markImageFor(size)).toContain(image);
  });

  it("a busy button is disabled and says so to assistive technology", () => {
    render(<Button busy>Save</Button>);
    const button = screen.getByRole("button", { name: "Save" });
    expect(button.hasAttribute("disabled")).toBe(true);
    expect(button.getAttribute("aria-busy")).toBe("true");
    expect(button.getAttribute("type")).toBe("button");
  });

  it("an error state is an alert that shows the error code", () => {
    render(<ErrorState title="Couldn't load" code="database/busy" body={<p>Try later.</p>} />);
    const alert = screen.getByRole("alert");
    expect(alert.querySelector("h3")?.textContent).toBe("Couldn't load");
    expect(alert.textContent).toContain("Error code: database/busy");
  });

  it("a field labels its control and names its hint after it", () => {
    render(
      <Field id="name" label="Name" hint="Leave empty to name it from its task." optional>
        <TextInput id="name" aria-describedby="name-hint" />
      </Field>,
    );
    expect(screen.getByLabelText(/Name/).id).toBe("name");
    expect(screen.getByText("Optional")).toBeTruthy();
    expect(document.getElementById("name-hint")?.textContent).toBe("Leave empty to name it from its task.");
  });
});

// Texts from agents and the file system reach the page as text: nothing writes markup.
it("no source writes markup into the page", () => {
  const sources = import.meta.glob("../../src/**/*.{ts,tsx}", { query: "?raw", import: "default", eager: true });
  expect(Object.keys(sources).length).toBeGreaterThan(10);
  const writers = Object.entries(sources)
    .filter(([, text]) => /dangerouslySetInnerHTML|\.innerHTML|\.outerHTML|insertAdjacentHTML|document\.write/.test(String(text)))
    .map(([path]) => path);
  expect(writers).toEqual([]);
});
