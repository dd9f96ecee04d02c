import { createApp } from 'vue'
import App from './App.vue'
import { initErrorReporting, installEarlyCapture } from './errorReporting'
import { createAppRouter } from './router'
import './style.css'

const app = createApp(App)
app.use(createAppRouter())
installEarlyCapture(app)
app.mount('#app')
void initErrorReporting(app)
