// Prints the size of the browser bundle (the library with its ZIP writer), minified and gzipped.
import { readFileSync } from "node:fs";
import { gzipSync } from "node:zlib";

const bundle = readFileSync(new URL("../dist/vellumport.min.js", import.meta.url));
const gzipped = gzipSync(bundle, { level: 9 }).length;
console.log(`dist/vellumport.min.js: ${bundle.length} bytes minified, ${gzipped} bytes gzipped (${(gzipped / 1024).toFixed(1)} KiB)`);
