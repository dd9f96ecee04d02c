// The page's one relative-age text.

export function nowSecs(): number {
  return Math.floor(Date.now() / 1000)
}

export function relativeFromNow(ts: number, now: number = nowSecs()): string {
  const secs = Math.max(0, now - ts)
  if (secs < 5) return 'gerade eben'
  if (secs < 60) return `vor ${secs} Sekunden`
  const mins = Math.floor(secs / 60)
  if (mins < 60) return mins === 1 ? 'vor 1 Minute' : `vor ${mins} Minuten`
  const hours = Math.floor(mins / 60)
  if (hours < 24) return hours === 1 ? 'vor 1 Stunde' : `vor ${hours} Stunden`
  const days = Math.floor(hours / 24)
  return days === 1 ? 'vor 1 Tag' : `vor ${days} Tagen`
}

// Date and time as the lists show it: day, month, year, hours and minutes of two digits each.
const dateTimeFormat = new Intl.DateTimeFormat('de-AT', {
  day: '2-digit',
  month: '2-digit',
  year: '2-digit',
  hour: '2-digit',
  minute: '2-digit',
})

export function formatDateTime(ts: number): string {
  return dateTimeFormat.format(new Date(ts * 1000))
}
