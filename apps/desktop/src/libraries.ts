// The libraries the application uses with their licences, grouped by area; made when the page is built and
// fetched only when the about page's library tab is opened.
import type { LibraryGroup } from './libraryList'

export type { LibraryEntry, LibraryGroup } from './libraryList'

export async function loadLibraryGroups(): Promise<LibraryGroup[]> {
  return (await import('virtual:libraries')).default
}
