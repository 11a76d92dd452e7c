// What the build tools share about the interface's folders.
import { readdirSync } from "node:fs";
import { join } from "node:path";

// Every regular file under a folder, at any depth.
export function walk(folder) {
  const found = [];
  for (const entry of readdirSync(folder, { withFileTypes: true })) {
    const path = join(folder, entry.name);
    if (entry.isDirectory()) found.push(...walk(path));
    else if (entry.isFile()) found.push(path);
  }
  return found;
}
