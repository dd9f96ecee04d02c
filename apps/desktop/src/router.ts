// Routes of the page (hash history: the window serves embedded files, nothing rewrites paths) and the guard
// that keeps an unpaired agent on the pairing page.
import { createRouter, createWebHashHistory, type RouteRecordRaw, type Router } from 'vue-router'
import { ensureLoaded } from './composables/useLinkStatus'
import AccountsPage from './pages/AccountsPage.vue'
import DevicesPage from './pages/DevicesPage.vue'
import JobsPage from './pages/JobsPage.vue'
import OverviewPage from './pages/OverviewPage.vue'
import PairingPage from './pages/PairingPage.vue'
import ResultsPage from './pages/ResultsPage.vue'
import AboutGeneral from './pages/about/AboutGeneral.vue'
import AboutLibraries from './pages/about/AboutLibraries.vue'
import AboutPage from './pages/about/AboutPage.vue'
import DangerSettings from './pages/settings/DangerSettings.vue'
import DiagnosticsSettings from './pages/settings/DiagnosticsSettings.vue'
import GeneralSettings from './pages/settings/GeneralSettings.vue'
import LabSettings from './pages/settings/LabSettings.vue'
import RetentionSettings from './pages/settings/RetentionSettings.vue'
import SettingsLayout from './pages/settings/SettingsLayout.vue'

export const routes: RouteRecordRaw[] = [
  { path: '/', name: 'status', component: OverviewPage },
  { path: '/jobs', name: 'jobs', component: JobsPage },
  { path: '/results', name: 'results', component: ResultsPage },
  { path: '/devices', name: 'devices', component: DevicesPage },
  { path: '/accounts', name: 'accounts', component: AccountsPage },
  {
    path: '/settings',
    component: SettingsLayout,
    redirect: { name: 'settings-general' },
    children: [
      { path: 'general', name: 'settings-general', component: GeneralSettings },
      { path: 'lab', name: 'settings-lab', component: LabSettings },
      { path: 'retention', name: 'settings-retention', component: RetentionSettings },
      { path: 'diagnostics', name: 'settings-diagnostics', component: DiagnosticsSettings },
      { path: 'danger', name: 'settings-danger', component: DangerSettings },
    ],
  },
  {
    path: '/about',
    component: AboutPage,
    redirect: { name: 'about-general' },
    children: [
      { path: 'general', name: 'about-general', component: AboutGeneral },
      { path: 'libraries', name: 'about-libraries', component: AboutLibraries },
    ],
  },
  { path: '/pairing', name: 'pairing', component: PairingPage, meta: { withoutNav: true } },
]

export function createAppRouter(): Router {
  const router = createRouter({ history: createWebHashHistory(), routes })
  router.beforeEach(async (to) => {
    const status = await ensureLoaded()
    const paired = status?.paired === true
    if (!paired && to.name !== 'pairing') return { name: 'pairing' }
    if (paired && to.name === 'pairing') return { name: 'status' }
    return true
  })
  return router
}
