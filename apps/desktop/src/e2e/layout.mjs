// The layout faults of the document as it stands in the browser: a control that cannot be reached (outside the
// window, or cut off by a box that does not scroll), an element that sticks out of its parent sideways, a box
// that scrolls sideways without being meant to, and a box meant to scroll sideways whose scrollbar is not drawn.
// Each fault is one line naming the element.

// Runs in the page.
function findFaults() {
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

export async function layoutFaults(page) {
  return page.evaluate(findFaults)
}
