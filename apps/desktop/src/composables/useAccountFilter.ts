// The account filters of the list pages. Two of them because there are two keys: jobs, results and events
// carry the tenant id, device shares the company UUID; one filter with a key to choose could get the wrong one.
import { computed, ref } from 'vue'
import { listAccounts } from '../api'
import type { AccountView } from '../types'
import { usePolledList } from './usePolledList'

export const LOADING_NAME = 'Account wird geladen'

export interface FilterOption {
  value: string
  label: string
}

function common() {
  const { rows: accounts, replace } = usePolledList<AccountView>()
  const selected = ref('')
  async function load(): Promise<void> {
    try {
      replace(await listAccounts())
    } catch {
      // the previous list stays
    }
  }
  return { accounts, selected, load }
}

export function useTenantAccountFilter() {
  const { accounts, selected, load } = common()
  const options = computed<FilterOption[]>(() =>
    accounts.value.map((a) => ({ value: a.tenant_id, label: a.company_name ?? LOADING_NAME })),
  )
  const multipleAccounts = computed(() => options.value.length > 1)
  function labelFor(tenantId: string | null): string {
    if (tenantId === null) return '—'
    return accounts.value.find((a) => a.tenant_id === tenantId)?.company_name ?? LOADING_NAME
  }
  return { accounts, options, selected, multipleAccounts, labelFor, load }
}

export function useCompanyAccountFilter() {
  const { accounts, selected, load } = common()
  const options = computed<FilterOption[]>(() =>
    accounts.value
      .filter((a) => a.company_uuid !== null)
      .map((a) => ({ value: a.company_uuid as string, label: a.company_name ?? (a.company_uuid as string) })),
  )
  const multipleAccounts = computed(() => options.value.length > 1)
  function labelFor(companyUuid: string | null): string {
    if (companyUuid === null) return '—'
    return options.value.find((o) => o.value === companyUuid)?.label ?? companyUuid
  }
  return { accounts, options, selected, multipleAccounts, labelFor, load }
}
