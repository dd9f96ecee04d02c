import type { AccountView, DeviceConfig } from '../../types'

// GDT devices released to the account; a lone account without company UUID may use every GDT device.
export function eligibleDevices(account: AccountView, accounts: readonly AccountView[], devices: readonly DeviceConfig[]): DeviceConfig[] {
  const gdt = devices.filter((d) => d.connector === 'gdt')
  if (accounts.length === 1 && account.company_uuid === null) return gdt
  if (account.company_uuid === null) return []
  const uuid = account.company_uuid
  return gdt.filter((d) => (d.shared_with ?? []).includes(uuid))
}
