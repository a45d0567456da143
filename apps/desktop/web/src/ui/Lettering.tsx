import type { CSSProperties } from "react";
import mark64 from "../assets/zephalt-mark-64.png";
import mark128 from "../assets/zephalt-mark-128.png";
import mark256 from "../assets/zephalt-mark-256.png";
import taglineUrl from "../assets/zephalt-tagline.png";
import wordmarkUrl from "../assets/zephalt-wordmark.png";
import styles from "./Lettering.module.css";

// The square mark's image for a displayed size: the smallest that stays sharp.
export function markImageFor(size: number): string {
  if (size <= 32) return mark64;
  if (size <= 64) return mark128;
  return mark256;
}

export function ProductMark({ size = 28, className }: { size?: number; className?: string }) {
  return (
    <img
      src={markImageFor(size)}
      width={size}
      height={size}
      alt=""
      draggable={false}
      className={[styles.mark, className].filter(Boolean).join(" ")}
    />
  );
}

function Lettering({ url, name, ratio, className }: { url: string; name: string; ratio: string; className: string }) {
  const style = { "--lettering-url": `url("${url}")`, aspectRatio: ratio } as CSSProperties;
  return <span role="img" aria-label={name} className={[styles.lettering, className].join(" ")} style={style} />;
}

// The lettering images carry clear space around their letters (the wordmark's start 176 of its 687
// pixels in, the tagline's 160 of 645); a caller that lines the letters up with text moves the box.
export function Wordmark({ className }: { className?: string }) {
  return <Lettering url={wordmarkUrl} name="Zephalt" ratio="687 / 69" className={[styles.wordmark, className].filter(Boolean).join(" ")} />;
}

export function Tagline({ className }: { className?: string }) {
  return (
    <Lettering
      url={taglineUrl}
      name="One intelligence. A brighter tomorrow."
      ratio="645 / 21"
      className={[styles.tagline, className].filter(Boolean).join(" ")}
    />
  );
}

export function Lockup() {
  return (
    <span className={styles.lockup}>
      <ProductMark size={36} />
      <Wordmark />
    </span>
  );
}
