// Sizes of the built page's files, raw and Brotli-compressed (quality 11, as the program embeds them).
//   node bench/page_assets.mjs build/page-dist
import { readdirSync, readFileSync, statSync } from 'node:fs'
import { join, relative } from 'node:path'
import { brotliCompressSync, constants } from 'node:zlib'

const root = process.argv[2] ?? 'build/page-dist'
const files = []
const walk = (d) => {
  for (const n of readdirSync(d)) {
    const p = join(d, n)
    if (statSync(p).isDirectory()) walk(p)
    else files.push(p)
  }
}
walk(root)
let raw = 0
let br = 0
for (const f of files.sort()) {
  const b = readFileSync(f)
  const c = brotliCompressSync(b, { params: { [constants.BROTLI_PARAM_QUALITY]: 11 } }).length
  raw += b.length
  br += c
  console.log(`${relative(root, f).padEnd(40)} ${String(b.length).padStart(8)} ${String(c).padStart(8)}`)
}
console.log(`${'total'.padEnd(40)} ${String(raw).padStart(8)} ${String(br).padStart(8)}  (goal: Brotli <= 122880)`)
