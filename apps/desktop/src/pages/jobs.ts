// The jobs list's labels and formats.
export type JobTone = 'open' | 'done' | 'error' | 'cancelled'

const statuses: Record<string, [string, JobTone]> = {
  received: ['Empfangen', 'open'],
  sent_to_device: ['An Gerät übergeben', 'open'],
  awaiting_result: ['Wartet auf Ergebnis', 'open'],
  result_processed: ['Verarbeitet', 'done'],
  uploaded: ['Hochgeladen', 'done'],
  failed: ['Fehlgeschlagen', 'error'],
  timeout: ['Zeitüberschreitung', 'error'],
  cancelled: ['Abgebrochen', 'cancelled'],
}

export function statusLabel(status: string): string {
  return Object.hasOwn(statuses, status) ? statuses[status][0] : status
}

export function statusTone(status: string): JobTone {
  return Object.hasOwn(statuses, status) ? statuses[status][1] : 'open'
}

export const jobToneClass: Record<JobTone, string> = {
  open: 'badge badge-accent',
  done: 'badge badge-ok',
  error: 'badge badge-err',
  cancelled: 'badge badge-warn',
}

export function kindLabel(kind: string): string {
  if (kind === 'exam_order') return 'Untersuchung'
  if (kind === 'gdt_file') return 'Laboranfrage'
  return 'Unbekannt'
}

// TTMMJJJJ as the device files carry it becomes TT.MM.JJJJ when it is a date; anything else is shown as it came,
// never turned into a date it is not ("19451001" is no TTMMJJJJ).
export function formatBirthDate(raw: string | null): string {
  if (raw === null || raw === '') return '—'
  const m = /^(\d{2})(\d{2})(\d{4})$/.exec(raw)
  if (!m) return raw
  const [day, month] = [Number(m[1]), Number(m[2])]
  return day >= 1 && day <= 31 && month >= 1 && month <= 12 ? `${m[1]}.${m[2]}.${m[3]}` : raw
}
