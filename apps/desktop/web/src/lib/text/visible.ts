// Text that came from an agent or a shell is shown as text; characters that would hide or reorder
// what the user reads are replaced by visible marks. Line breaks and tabs are kept.

const BIDI = new Set([0x061c, 0x200e, 0x200f, 0x202a, 0x202b, 0x202c, 0x202d, 0x202e, 0x2066, 0x2067, 0x2068, 0x2069]);

function hex(code: number): string {
  return code.toString(16).toUpperCase().padStart(4, "0");
}

export function visibleText(text: string): string {
  let out = "";
  for (const ch of text) {
    const code = ch.codePointAt(0)!;
    if (code === 0x0a || code === 0x09) out += ch;
    else if (code < 0x20) out += String.fromCodePoint(0x2400 + code);
    else if (code === 0x7f) out += "\u2421";
    else if ((code >= 0x80 && code < 0xa0) || BIDI.has(code)) out += `\u27e8U+${hex(code)}\u27e9`;
    else out += ch;
  }
  return out;
}
