// The records the core answers, as the page reads them: snake_case keys, Unix seconds, null for absent values.

export interface AccountView {
  tenant_id: string
  company_uuid: string | null
  company_name: string | null
  device_id: number | null
  device_name: string | null
  connected_since: number | null
  last_seen_at: number | null
  connected: boolean
  connecting: boolean
  last_exit: 'revoked' | 'reonboarding_required' | null
  open_jobs: number
  lab_request_device_id: string | null
  last_connect_at: number | null // under the core's wire name, renamed in api.ts
  last_transfer_at: number | null
}

export interface LinkStatus {
  paired: boolean
  engine_running: boolean
  engine_starting: boolean
  accounts: AccountView[]
  open_results: number
}

export interface PreviewCounters {
  open_jobs: number
  pending_results: number
}

export interface AccountCounters {
  tenant_id: string
  open_jobs: number
  pending_results: number
}

export interface OverviewCounters {
  open_jobs: number
  pending_results: number
  jobs_last_24h: number
  failed_last_24h: number
  per_account: AccountCounters[]
}

export interface EventEntry {
  ts: number
  level: 'info' | 'warn' | 'error'
  code: string
  message: string
  tenant_id: string | null
}

export interface JobView {
  job_id: string
  tenant_id: string | null
  created_at: number
  status: string
  kind: 'exam_order' | 'gdt_file' | 'invalid'
  patient_name: string | null
  patient_geburtsdatum: string | null
  error: string | null
}

export interface SkippedFile {
  file: string
  reason: string
  retryable: boolean
}

export interface ResultView {
  result_id: string
  tenant_id: string | null
  device_id: string
  device_name: string
  created_at: number
  uploaded_at: number | null
  match_state: 'pending' | 'open' | 'assigned'
  value_count: number
  attachment_count: number
  patient_label: string | null
  patient_geburtsdatum: string | null
  patient_ref: string | null
  customer_label: string | null
  customer_url: string | null
  upload_error: string | null
  skipped_files: SkippedFile[]
  // Why it is held for the user or waits for its next upload (German); absent from older programs.
  wait_reason?: string | null
}

export interface Measurement {
  name: string
  wert: string
  einheit: string | null
  referenzbereich: string | null
}

export interface ResultDetail {
  values: Measurement[]
  attachments: string[]
  folder_available: boolean
}

export interface CustomerHit {
  id: string
  customer_number: string | null
  last_name: string | null
  first_name: string | null
  company_name: string | null
  birthdate: string | null
  record_url: string
}

export type FieldKind =
  | { type: 'text' }
  | { type: 'dir_path'; must_be_writable: boolean }
  | { type: 'select'; options: string[] }
  | { type: 'number'; min: number; max: number }
  | { type: 'bool' }

export interface Field {
  key: string
  label: string
  required: boolean
  default: unknown
  kind: FieldKind
}

export interface ConnectorInfo {
  kind: string
  capabilities: { supports_orders: boolean; supports_cancel: boolean }
  schema: { fields: Field[] }
}

export interface DeviceConfig {
  id: string
  name: string
  connector: string
  values: Record<string, unknown>
  shared_with?: string[]
}

export interface DeviceAuthView {
  user_code: string
  verification_uri: string
  verification_uri_complete: string | null
  expires_in: number
  interval: number
}

export type ActivationStatus =
  | { status: 'pending' | 'slow_down' | 'approved' | 'denied' | 'expired' }
  | { status: 'error'; message: string }

export interface ErrorReportingConfig {
  dsn: string | null
  release: string
  environment: string
  enabled: boolean
}

export interface AppInfo {
  version: string
  commit: string
  built_at: string
  os: string
  os_version: string
  arch: string
  data_dir: string
  help_url: string
  support_mailto: string
  copyright: string
  short_description: string
  website: string
}

export interface BundleSummary {
  path: string
  bytes: number
  warnings: string[]
}

export type UpdateState = 'idle' | 'available' | 'ready' | 'failed'

export interface UpdateStatus {
  state: UpdateState
  version: string | null
  message: string | null
}
