// The updater's state shared by the sidebar, the overview and the settings, polled every 60 seconds.
import { getUpdateStatus } from '../api'
import type { UpdateStatus } from '../types'
import { createSharedPoller } from './sharedPoller'

export const POLL_MS = 60000

const poller = createSharedPoller<UpdateStatus>(() => getUpdateStatus(), POLL_MS)

// Writable: a fresher status from check_for_update_now is stored here by its receiver.
export const updateStatus = poller.value

export function useUpdateStatus() {
  return poller.use()
}
