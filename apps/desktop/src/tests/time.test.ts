import { describe, expect, it } from 'vitest'
import { relativeFromNow } from '../time'

describe('relativeFromNow', () => {
  const now = 1_800_000_000
  const cases: [number, string][] = [
    [0, 'gerade eben'],
    [4, 'gerade eben'],
    [5, 'vor 5 Sekunden'],
    [59, 'vor 59 Sekunden'],
    [60, 'vor 1 Minute'],
    [119, 'vor 1 Minute'],
    [120, 'vor 2 Minuten'],
    [3599, 'vor 59 Minuten'],
    [3600, 'vor 1 Stunde'],
    [7200, 'vor 2 Stunden'],
    [86399, 'vor 23 Stunden'],
    [86400, 'vor 1 Tag'],
    [172800, 'vor 2 Tagen'],
    [-30, 'gerade eben'],
  ]
  it.each(cases)('%i seconds old: %s', (age, want) => {
    expect(relativeFromNow(now - age, now)).toBe(want)
  })
})
