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

// TTMMJJJJ as the device files carry it becomes TT.MM.JJJJ; anything else is shown as it came.
export function formatBirthDate(raw: string | null): string {
  if (raw === null || raw === '') return '—'
  if (/^\d{8}$/.test(raw)) return `${raw.slice(0, 2)}.${raw.slice(2, 4)}.${raw.slice(4)}`
  return raw
}
