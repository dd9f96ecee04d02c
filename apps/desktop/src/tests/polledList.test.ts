import { describe, expect, it } from 'vitest'
import { computed, isReactive } from 'vue'
import { sameJson, usePolledList } from '../composables/usePolledList'

describe('a list that polls replace', () => {
  it('an answer equal to the last leaves the list and what depends on it alone; a changed one replaces it', () => {
    const list = usePolledList<{ id: number; name: string }>()
    let runs = 0
    const names = computed(() => {
      runs += 1
      return list.rows.value.map((r) => r.name)
    })
    const steps: [{ id: number; name: string }[], boolean, string[]][] = [
      [[{ id: 1, name: 'a' }], true, ['a']],
      [[{ id: 1, name: 'a' }], false, ['a']], // a new array with the same rows
      [[{ id: 1, name: 'b' }], true, ['b']],
      [[], true, []],
      [[], false, []],
    ]
    expect(names.value).toEqual([])
    for (const [answer, replaced, shown] of steps) {
      const before = runs
      const held = list.rows.value
      list.replace(answer)
      expect(names.value).toEqual(shown)
      expect(list.rows.value === answer).toBe(replaced)
      if (!replaced) expect(list.rows.value).toBe(held)
      expect(runs - before).toBe(replaced ? 1 : 0)
      for (const r of list.rows.value) expect(isReactive(r)).toBe(false) // rows stay plain objects
    }
  })
})

describe('equal JSON values', () => {
  it.each<[unknown, unknown, boolean]>([
    [{ a: 1, b: [1, { c: null }] }, { b: [1, { c: null }], a: 1 }, true], // key order does not count
    [{ a: 1 }, { a: 1, b: undefined }, false],
    [{ a: 1, b: 2 }, { a: 1, c: 2 }, false],
    [[1, 2], [1, 2, 3], false],
    [[], {}, false],
    [{ a: null }, { a: {} }, false],
    [{ a: '1' }, { a: 1 }, false],
    [[{ skipped: [{ file: 'x' }] }], [{ skipped: [{ file: 'y' }] }], false],
  ])('%j and %j: %s', (a, b, same) => expect(sameJson(a, b)).toBe(same))
})
