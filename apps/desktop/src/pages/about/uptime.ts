// The about page's texts derived from the process start and the build.
import { relativeFromNow } from '../../time'

export function uptimeText(startedAt: number | null, now: number): string {
  if (startedAt === null) return '–'
  // From the first minute on, the page's one ladder of ages.
  if (now - startedAt < 60) return 'gerade gestartet'
  return relativeFromNow(startedAt, now)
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
