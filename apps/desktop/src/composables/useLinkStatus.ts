// The connection state shared by the sidebar, the pages and the route guard, polled every 3 seconds.
import { getLinkStatus } from '../api'
import type { LinkStatus } from '../types'
import { createSharedPoller } from './sharedPoller'

export const POLL_MS = 3000

const poller = createSharedPoller<LinkStatus>(() => getLinkStatus(), POLL_MS)

export const linkStatus = poller.value

export function useLinkStatus() {
  return poller.use()
}

// For the route guard, outside any component: one fetch while nothing is known, never the timer.
export async function ensureLoaded(): Promise<LinkStatus | null> {
  if (linkStatus.value === null) await poller.refresh()
  return linkStatus.value
}
