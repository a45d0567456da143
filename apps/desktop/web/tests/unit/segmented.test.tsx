import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { useState } from "react";
import { describe, expect, it, vi } from "vitest";
import { SegmentedControl } from "../../src/ui/SegmentedControl";

const MODES = [
  { value: "plan", label: "Plan" },
  { value: "approve", label: "Approve" },
  { value: "bypass", label: "Bypass" },
] as const;
type Mode = (typeof MODES)[number]["value"];

// An owner of the control; it takes what `takes` allows and otherwise keeps its value (and still
// renders again, as an owner does when it opens a confirmation instead).
function Controlled({
  initial,
  onChange,
  takes = () => true,
}: {
  initial: Mode;
  onChange: (v: Mode) => void;
  takes?: (v: Mode) => boolean;
}) {
  const [value, setValue] = useState<Mode>(initial);
  const [, setPrompt] = useState(0);
  return (
    <SegmentedControl
      aria-label="Mode"
      value={value}
      options={MODES}
      onValueChange={(v) => {
        onChange(v);
        if (takes(v)) setValue(v);
        else setPrompt((n) => n + 1);
      }}
    />
  );
}

describe("SegmentedControl", () => {
  it("wraps from the last option to the first with the right arrow, committing once", async () => {
    const onChange = vi.fn();
    render(<Controlled initial="bypass" onChange={onChange} />);
    const last = screen.getByRole("radio", { name: "Bypass" });
    act(() => last.focus());
    fireEvent.keyDown(last, { key: "ArrowRight" });
    await waitFor(() => expect(screen.getByRole("radio", { name: "Plan" }).getAttribute("aria-checked")).toBe("true"));
    // The focus move and the key each try to commit "plan": one call.
    await act(() => new Promise<void>((resolve) => setTimeout(resolve, 0)));
    expect(onChange).toHaveBeenCalledTimes(1);
    expect(onChange).toHaveBeenCalledWith("plan");
  });

  it("calls nothing when the selected option is chosen again", () => {
    const onChange = vi.fn();
    render(<Controlled initial="approve" onChange={onChange} />);
    fireEvent.click(screen.getByRole("radio", { name: "Approve" }));
    expect(onChange).not.toHaveBeenCalled();
    fireEvent.click(screen.getByRole("radio", { name: "Plan" }));
    fireEvent.click(screen.getByRole("radio", { name: "Plan" }));
    expect(onChange).toHaveBeenCalledTimes(1);
  });

  it("offers a choice again that its owner did not take", () => {
    // The owner asks for confirmation before taking "bypass" and keeps "approve" meanwhile.
    const asked = vi.fn();
    render(<Controlled initial="approve" onChange={(v) => v === "bypass" && asked()} takes={(v) => v !== "bypass"} />);
    fireEvent.click(screen.getByRole("radio", { name: "Bypass" }));
    fireEvent.click(screen.getByRole("radio", { name: "Bypass" }));
    expect(asked).toHaveBeenCalledTimes(2);
  });
});
