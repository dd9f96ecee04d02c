// The redaction of one text before it leaves the page: the program's own rule, alternative for alternative and
// placeholder for placeholder, so that one error groups as one at the report service whichever side sends it.
// Both sides are held to the same cases (shared/redaction_cases.json).

// White space as the program's matcher knows it (Unicode mode): JavaScript's \s differs in three characters
// (it adds U+FEFF and lacks U+0085 and U+180E).
const WS = '\\t\\n\\v\\f\\r \\u0085\\u00a0\\u1680\\u180e\\u2000-\\u200a\\u2028\\u2029\\u202f\\u205f\\u3000'
const CHAR = `[^${WS}"'/\\\\]`
// A last part runs over blanks up to the last word with a file extension; without one it ends at the first blank.
const LAST = `(?:(?:${CHAR}+ +)*${CHAR}*\\.[A-Za-z]${CHAR}*|${CHAR}*)`

const PATTERN = new RegExp(
  [
    '(?<uuid>[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12})',
    '(?<email>[A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\\.[A-Za-z]{2,})',
    '(?<pfad>' +
      [
        `[A-Za-z]:[\\\\/]+(?:[^\\r\\n"'/\\\\]+[\\\\/]+)*${LAST}`,
        `/+(?:[^\\r\\n"'/]+/+)+${LAST}`,
        `spool[/\\\\]+(?:[^\\r\\n"'/\\\\]+[/\\\\]+)*${LAST}`,
      ].join('|') +
      ')',
    '(?<datum>[0-9]{1,2}\\.[0-9]{1,2}\\.(?:[0-9]{4}|[0-9]{2})(?![0-9]))',
    '(?<zahl>[0-9]{3,})',
  ].join('|'),
  'gu',
)

// Every non-overlapping match from the left is replaced; a UUID stays, since it is how support finds a job.
// The placeholders hold no digit, slash, dot or "@", so a second pass changes nothing.
export function scrubText(text: string): string {
  return text.replace(PATTERN, (match: string, ...rest: unknown[]) => {
    const groups = rest[rest.length - 1] as Record<string, string | undefined>
    if (groups.uuid !== undefined) return match
    if (groups.email !== undefined) return '<email>'
    if (groups.pfad !== undefined) return '<pfad>'
    if (groups.datum !== undefined) return '<datum>'
    return '<zahl>'
  })
}
