import { describe, expect, it } from "vitest";
import { isCommandUnavailable, normalizeIpcError, ZephaltError } from "../../src/lib/ipc/errors";

const coreError = { category: "terminal", code: "terminal_not_found", message: "No such terminal.", retryable: true };
const unavailable = "command_unavailable";
const rejected = "ipc_rejected";

describe("normalizeIpcError", () => {
  it.each([
    ["a core error object keeps its fields", coreError, "terminal_list", "terminal_not_found"],
    ["a category outside the 16 names", { ...coreError, category: "quota" }, "terminal_list", rejected],
    ["a retryable flag that is not a boolean", { ...coreError, retryable: "yes" }, "terminal_list", rejected],
    ["a missing message", { category: "internal", code: "x", retryable: false }, "terminal_list", rejected],
    ["a refusal naming the called command", "Command thread_stream not found", "thread_stream", unavailable],
    ["a refusal in another case", "command thread_stream NOT ALLOWED on window main", "thread_stream", unavailable],
    ["a refusal naming another command", "Command thread_stream not found", "thread_list", rejected],
    ["a refusal with no command given", "Command thread_stream not found", undefined, rejected],
    ["other host text", "invalid args `threadId` for command thread_stream", "thread_stream", rejected],
    ["an Error object", new Error("boom"), "boot", rejected],
    ["null", null, "boot", rejected],
  ])("%s", (_name, failure, command, code) => {
    const error = normalizeIpcError(failure, command);
    expect(error).toBeInstanceOf(ZephaltError);
    expect(error.name).toBe("ZephaltError");
    expect(error.code).toBe(code);
    expect(isCommandUnavailable(error)).toBe(code === unavailable);
  });

  it("carries the core's fields and gives them back as a plain object", () => {
    const error = normalizeIpcError(coreError);
    expect(error.message).toBe("No such terminal.");
    expect(error.toIpcError()).toEqual(coreError);
    expect(normalizeIpcError(error)).toBe(error);
  });

  it("uses the fixed texts for the page's own errors", () => {
    expect(normalizeIpcError("Command x not found", "x").toIpcError()).toEqual({
      category: "internal",
      code: "command_unavailable",
      message: "This build of Zephalt doesn't include that yet.",
      retryable: false,
    });
    expect(normalizeIpcError(42).toIpcError()).toEqual({
      category: "internal",
      code: "ipc_rejected",
      message: "Zephalt couldn't complete that request.",
      retryable: false,
    });
  });
});
