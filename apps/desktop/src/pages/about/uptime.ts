// The about page's texts derived from the process start and the build.
export function uptimeText(startedAt: number | null, now: number): string {
  if (startedAt === null) return '–'
  const secs = Math.max(0, now - startedAt)
  if (secs < 60) return 'gerade gestartet'
  const mins = Math.floor(secs / 60)
  if (mins < 60) return mins === 1 ? 'vor 1 Minute' : `vor ${mins} Minuten`
  const hours = Math.floor(mins / 60)
  if (hours < 24) return hours === 1 ? 'vor 1 Stunde' : `vor ${hours} Stunden`
  const days = Math.floor(hours / 24)
  return days === 1 ? 'vor 1 Tag' : `vor ${days} Tagen`
}

const buildFormat = new Intl.DateTimeFormat('de-AT', { dateStyle: 'medium', timeStyle: 'short' })

export function buildText(builtAt: string): string {
  const d = new Date(builtAt)
  return Number.isNaN(d.getTime()) ? builtAt : buildFormat.format(d)
}

export function channelText(channel: string | null): string {
  if (channel === null) return '–'
  if (channel === 'stable') return 'Stabil'
  if (channel === 'beta') return 'Beta'
  return channel
}
