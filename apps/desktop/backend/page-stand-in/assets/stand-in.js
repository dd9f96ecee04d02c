// Stands in for the page until its build is embedded: shows that the program's own script runs.
const status = document.getElementById('status');
status.textContent = window.vcBridge ? 'Verbindung zur Anwendung bereit.' : 'Keine Verbindung zur Anwendung.';
window.vcStandInReady = true;
