// The results list's rules: derived status, texts for rejections and skipped files, patient lines, row menu.
import type { AccountView, CustomerHit, ResultView, SkippedFile } from '../types'
import type { MenuOption } from '../components/ActionMenu.vue'
import { formatBirthDate } from './jobs'

export const RESULT_LIMIT = 1000

export type ResultStatus = 'open' | 'held' | 'rejected' | 'waiting' | 'assigned' | 'uploaded' | 'unassignable'

// Unassignable: its account is not among the bound ones (connected or not). An empty list decides nothing.
export function unassignable(r: ResultView, accounts: readonly AccountView[]): boolean {
  if (r.uploaded_at !== null || accounts.length === 0) return false
  return !accounts.some((a) => r.tenant_id !== null && a.tenant_id === r.tenant_id)
}

// A rejected upload keeps match_state "assigned": the error is looked at first.
export function statusOf(r: ResultView, accounts: readonly AccountView[]): ResultStatus {
  if (r.uploaded_at !== null) return 'uploaded'
  if (unassignable(r, accounts)) return 'unassignable'
  if (r.upload_error !== null) return 'rejected'
  const waits = r.wait_reason !== undefined && r.wait_reason !== null
  if (r.match_state === 'assigned') return waits ? 'waiting' : 'assigned'
  return waits ? 'held' : 'open'
}

export const statusInfo: Record<ResultStatus, { label: string; cls: string; rank: number }> = {
  open: { label: 'Offen', cls: 'badge badge-warn', rank: 0 },
  held: { label: 'Angehalten', cls: 'badge badge-warn', rank: 1 },
  rejected: { label: 'Abgelehnt', cls: 'badge badge-err', rank: 2 },
  waiting: { label: 'Wartet', cls: 'badge badge-warn', rank: 3 },
  assigned: { label: 'Zugeordnet', cls: 'badge badge-ok', rank: 4 },
  uploaded: { label: 'Hochgeladen', cls: 'badge badge-ok', rank: 5 },
  unassignable: { label: 'Nicht zuordenbar', cls: 'badge badge-err', rank: 6 },
}

const rejections: Record<string, string> = {
  storage_exhausted:
    'Der Speicherplatz des Accounts ist erschöpft. Nach dem Freiräumen oder einer Erweiterung ist ein erneuter Versuch möglich.',
  file_too_large: 'Ein Anhang ist zu groß für die Ablage in der Kundenakte.',
  media_type_rejected: 'Der Dateityp eines Anhangs ist für die Kundenakte nicht zugelassen.',
  device_user_missing:
    'Dem verbundenen Gerät ist in Vartel kein Benutzer zugeordnet. Das lässt sich nur über den Support beheben.',
  validation_error: 'Das Ergebnis wurde von Vartel als fehlerhaft abgelehnt. Der Support kann den Fall prüfen.',
  not_found: 'Der zugeordnete Kunde ist in Vartel nicht mehr vorhanden. Eine neue Zuweisung ist nötig.',
}

export function rejectionText(code: string): string {
  return Object.hasOwn(rejections, code) ? rejections[code] : code
}

const skipReasons: Record<string, string> = {
  file_too_large: 'Die Datei ist zu groß für die Ablage in der Kundenakte.',
  media_type_rejected: 'Der Dateityp ist für die Kundenakte nicht zugelassen.',
  storage_exhausted:
    'Der Speicherplatz des Accounts ist erschöpft. Nach dem Freiräumen oder einer Erweiterung lässt sich die Datei erneut senden.',
}

export function skipReasonText(reason: string): string {
  return Object.hasOwn(skipReasons, reason) ? skipReasons[reason] : 'Vartel hat die Datei nicht übernommen.'
}

export function skippedHint(files: readonly SkippedFile[]): string {
  const some = files.some((f) => f.retryable)
  const all = files.every((f) => f.retryable)
  if (all)
    return 'Diese Dateien liegen noch auf diesem Rechner. Ist die Ursache behoben, holt „Anhänge erneut senden“ sie nach.'
  if (!some)
    return 'Diese Dateien liegen nicht mehr auf diesem Rechner. Vartel hat sie nicht übernommen, ein erneuter Versuch ist nicht möglich.'
  return 'Die endgültig abgelehnten Dateien liegen nicht mehr auf diesem Rechner. Die übrigen liegen noch hier: ist die Ursache behoben, holt „Anhänge erneut senden“ sie nach.'
}

export const UNASSIGNABLE_TIP =
  'Der Account dieses Ergebnisses ist nicht mehr verbunden. Zuweisen und erneut versuchen sind nicht möglich, das Ergebnis lässt sich nur noch ansehen oder verwerfen.'

export function statusTip(r: ResultView, status: ResultStatus): string | undefined {
  if (status === 'unassignable') return UNASSIGNABLE_TIP
  if (r.upload_error !== null) return rejectionText(r.upload_error)
  if (status === 'held' || status === 'waiting') return r.wait_reason ?? undefined
  return undefined
}

// Why a held or waiting result is not uploaded yet.
export function waitLine(r: ResultView, status: ResultStatus): string | null {
  if (status !== 'held' && status !== 'waiting') return null
  return r.wait_reason ? `⚠ ${r.wait_reason}` : null
}

// Settled, as the core counts for the sidebar badge: uploaded or assigned.
export function settled(r: ResultView): boolean {
  return r.uploaded_at !== null || r.match_state === 'assigned'
}

function normalise(s: string): string {
  return s.trim().replace(/\s+/g, ' ').toLowerCase()
}

export function patientFirstLine(r: ResultView): string {
  return r.customer_label ?? r.patient_label ?? '—'
}

export function deviationLine(r: ResultView): string | null {
  if (r.customer_label === null || r.patient_label === null) return null
  if (normalise(r.customer_label) === normalise(r.patient_label)) return null
  return `⚠ Laut Gerät: ${r.patient_label}`
}

const plural = (n: number, one: string, many: string) => `${n} ${n === 1 ? one : many}`

// The parts of the line under the patient; each one is kept on one line.
export function patientMetaParts(r: ResultView): string[] {
  const parts: string[] = []
  if (r.patient_geburtsdatum !== null) parts.push(formatBirthDate(r.patient_geburtsdatum))
  parts.push(plural(r.value_count, 'Wert', 'Werte'), plural(r.attachment_count, 'Anhang', 'Anhänge'))
  return parts
}

export function patientMeta(r: ResultView): string {
  return patientMetaParts(r).join(' · ')
}

export function skippedLine(r: ResultView): string | null {
  const n = r.skipped_files.length
  return n === 0 ? null : `⚠ ${n} ${n === 1 ? 'Anhang' : 'Anhänge'} nicht übernommen`
}

// A customer is assigned, but the program kept no address of the record: the cloud's was none it would open.
export const noRecordAddress =
  'Die Kundenakte lässt sich nicht öffnen: Die Cloud hat für diesen Kunden keine gültige https-Adresse geliefert.'

export function menuOptions(r: ResultView, accounts: readonly AccountView[]): MenuOption[] {
  const assignable = r.tenant_id !== null && !unassignable(r, accounts)
  const out: MenuOption[] = []
  if (assignable && !settled(r) && r.upload_error === null) out.push({ key: 'assign', label: 'Kunde zuweisen' })
  if (assignable && r.upload_error !== null) out.push({ key: 'retry', label: 'Erneut versuchen' })
  if (r.tenant_id !== null && r.uploaded_at !== null && r.skipped_files.some((f) => f.retryable))
    out.push({ key: 'retry_attachments', label: 'Anhänge erneut senden' })
  if (r.customer_url !== null) out.push({ key: 'record', label: 'Kundenakte öffnen' })
  else if (r.customer_label !== null) out.push({ key: 'record', label: 'Kundenakte öffnen', title: noRecordAddress })
  out.push({ key: 'details', label: 'Details ansehen' })
  if (r.uploaded_at === null) out.push({ key: 'discard', label: 'Verwerfen', destructive: true })
  return out
}

// Customer hits.
export function hitName(h: CustomerHit): string {
  const person = [h.last_name, h.first_name].filter((p): p is string => p !== null && p !== '').join(', ')
  if (person !== '') return person
  if (h.company_name !== null && h.company_name !== '') return h.company_name
  return 'Ohne Namen'
}

export function hitMeta(h: CustomerHit): string {
  const parts: string[] = []
  if (h.birthdate !== null && h.birthdate !== '') {
    const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(h.birthdate)
    parts.push(m ? `${m[3]}.${m[2]}.${m[1]}` : h.birthdate)
  }
  if (h.customer_number !== null && h.customer_number !== '') parts.push(`Nr. ${h.customer_number}`)
  const hasPerson = [h.last_name, h.first_name].some((p) => p !== null && p !== '')
  if (hasPerson && h.company_name !== null && h.company_name !== '') parts.push(h.company_name)
  return parts.join(' · ')
}
