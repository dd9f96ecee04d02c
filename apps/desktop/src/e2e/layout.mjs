// The layout faults of the document as it stands in the browser: a control that cannot be reached (outside the
// window, or cut off by a box that does not scroll), an element that sticks out of its parent sideways, a box
// that scrolls sideways without being meant to, and a box meant to scroll sideways whose scrollbar is not drawn.
// Each fault is one line naming the element.

// Runs in the page.
export function findFaults() {
  const faults = []
  const SLACK = 1
  const name = (el) => {
    const cls = typeof el.className === 'string' && el.className.trim() ? '.' + el.className.trim().split(/\s+/).join('.') : ''
    const text = (el.getAttribute('aria-label') || el.innerText || el.value || el.placeholder || '').trim().replace(/\s+/g, ' ')
    return `${el.tagName.toLowerCase()}${el.id ? '#' + el.id : ''}${cls} "${text.slice(0, 40)}"`
  }
  const shown = (el) => {
    const r = el.getBoundingClientRect()
    if (r.width === 0 || r.height === 0) return false
    const s = getComputedStyle(el)
    return s.visibility !== 'hidden' && s.display !== 'none'
  }
  const scrolling = (v) => v === 'auto' || v === 'scroll'
  const fixed = (el) => getComputedStyle(el).position === 'fixed'

  // Reachable: inside each box that clips it without scrolling, and in the window once the boxes that scroll
  // are scrolled to it.
  const controls = document.querySelectorAll(
    'button, a[href], input:not([type=hidden]), select, textarea, [role=button], [role=menuitem], [role=switch]',
  )
  for (const c of controls) {
    if (!shown(c) || c.closest('[aria-hidden=true]')) continue
    const r = c.getBoundingClientRect()
    const box = { left: r.left, right: r.right, top: r.top, bottom: r.bottom }
    let cut = null
    for (let el = c, a = c.parentElement; a && !fixed(el); el = a, a = a.parentElement) {
      const s = getComputedStyle(a)
      const ar = a.getBoundingClientRect()
      for (const [axis, lo, hi] of [['X', 'left', 'right'], ['Y', 'top', 'bottom']]) {
        const v = s[`overflow${axis}`]
        if (v === 'visible') continue
        if (scrolling(v)) {
          // Scrolling reaches everything right of and below the box's start, nothing before it.
          const start = ar[lo] - (axis === 'X' ? a.scrollLeft : a.scrollTop)
          if (box[lo] < start - SLACK) cut = cut ?? name(a)
          box[lo] = ar[lo]
          box[hi] = Math.min(ar[hi], ar[lo] + (r[hi] - r[lo]))
        } else if (box[lo] < ar[lo] - SLACK || box[hi] > ar[hi] + SLACK) {
          cut = cut ?? name(a)
        }
      }
    }
    if (cut) faults.push(`${name(c)} is cut off by ${cut}`)
    else if (box.left < -SLACK || box.top < -SLACK || box.right > innerWidth + SLACK || box.bottom > innerHeight + SLACK)
      faults.push(`${name(c)} lies outside the window`)
  }

  for (const el of document.body.querySelectorAll('*')) {
    if (!shown(el) || el instanceof SVGElement && !(el instanceof SVGSVGElement)) continue
    const s = getComputedStyle(el)
    // Sticking out of the parent sideways (a parent that scrolls or clips holds it by its own rules; a turning
    // spinner's box is its turn).
    const p = el.parentElement
    const placed = s.position !== 'absolute' && s.position !== 'fixed' && s.transform === 'none'
    if (p && placed && getComputedStyle(p).overflowX === 'visible') {
      const r = el.getBoundingClientRect()
      const pr = p.getBoundingClientRect()
      if (r.right > pr.right + SLACK || r.left < pr.left - SLACK)
        faults.push(`${name(el)} sticks out of ${name(p)} by ${Math.round(Math.max(r.right - pr.right, pr.left - r.left))} px`)
    }
    // Its own content (a word, a line that does not wrap) running out sideways.
    if (s.overflowX === 'visible' && s.display !== 'inline' && el.scrollWidth > el.clientWidth + SLACK && el.clientWidth > 0)
      faults.push(`the content of ${name(el)} runs out by ${el.scrollWidth - el.clientWidth} px`)
    // Scrolling sideways only where meant, and then with a scrollbar drawn.
    if (scrolling(s.overflowX) && el.scrollWidth > el.clientWidth + SLACK) {
      const bar = el.offsetHeight - el.clientHeight - parseFloat(s.borderTopWidth) - parseFloat(s.borderBottomWidth)
      if (!el.classList.contains('scroll-x')) faults.push(`${name(el)} scrolls sideways by ${el.scrollWidth - el.clientWidth} px`)
      else if (bar <= 0) faults.push(`${name(el)} scrolls sideways without a scrollbar`)
    }
  }
  return faults
}

// Runs in the page on a row of the results table: what keeps its time, patient or status from being read whole
// (the table scrolling sideways, a cell outside the table's box, a word broken inside or lying under another
// cell). The window's own test runs it too, in the window's engine.
export function readsWhole(tr) {
  const faults = []
  tr.scrollIntoView({ block: 'center' })
  const frame = tr.closest('.table-frame')
  if (frame.scrollWidth > frame.clientWidth) faults.push(`the table scrolls sideways by ${frame.scrollWidth - frame.clientWidth} px`)
  const box = frame.getBoundingClientRect()
  const heads = [...frame.querySelectorAll('thead th')].map((th) => th.innerText.trim())
  for (const label of ['Zeitpunkt', 'Patient', 'Status']) {
    const td = tr.children[heads.findIndex((text) => text.startsWith(label))]
    if (!td) {
      faults.push(`no column ${label}`)
      continue
    }
    const r = td.getBoundingClientRect()
    if (r.left < box.left - 1 || r.right > box.right + 1) faults.push(`${label} lies outside the table's box`)
    if (td.scrollWidth > td.clientWidth + 1) faults.push(`${label} runs out of its cell`)
    // Every word of the cell on one line, and nothing else drawn over it.
    const walker = document.createTreeWalker(td, NodeFilter.SHOW_TEXT)
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      for (const m of node.data.matchAll(/\S+/g)) {
        const range = document.createRange()
        range.setStart(node, m.index)
        range.setEnd(node, m.index + m[0].length)
        const rects = [...range.getClientRects()].filter((q) => q.width > 0)
        if (rects.length > 1) faults.push(`${label}: "${m[0]}" breaks inside`)
        const q = rects[0]
        if (!q) continue
        const hit = document.elementFromPoint(q.left + q.width / 2, q.top + q.height / 2)
        if (hit && !td.contains(hit)) faults.push(`${label}: "${m[0]}" lies under ${hit.tagName.toLowerCase()}.${hit.className}`)
      }
    }
  }
  return faults
}

export async function layoutFaults(page) {
  return page.evaluate(findFaults)
}
