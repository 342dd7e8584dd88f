// The account console's sign-in page of the fixture server (GET /account/link/). It reads
// the program's parameters from its own address, so nothing from the request is ever
// written into the markup; the two flags below are the server's own booleans. Once it takes
// input it says so (POST /account/link/ready): a test types into it only then.

export function linkPage({ remembered, prompt }) {
  const signup = prompt === 'signup';
  return `<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>${signup ? 'Create your Elvane account' : 'Sign in to Elvane'}</title>
</head>
<body>
<main>
<h1>${signup ? 'Create your Elvane account' : 'Sign in to Elvane'}</h1>
<form id="sign-in" ${remembered ? 'hidden' : ''}>
<label>E-mail address <input id="email" name="email" type="email" autocomplete="username" required></label>
<label>Password <input id="password" name="password" type="password" autocomplete="current-password"></label>
<button id="submit" type="submit">${signup ? 'Create account' : 'Sign in'}</button>
</form>
<p id="error" role="alert"></p>
</main>
<script type="module">
import { signInAnswer } from './handoff.js';

const form = document.getElementById('sign-in');
const error = document.getElementById('error');

async function answer(options) {
  try {
    location.href = await signInAnswer(location.href, { ...options, fetch: (...args) => fetch(...args) });
  } catch (failure) {
    form.hidden = false;
    error.textContent = failure.message;
  }
}

form.addEventListener('submit', (event) => {
  event.preventDefault();
  error.textContent = '';
  answer({
    email: document.getElementById('email').value,
    password: document.getElementById('password').value,
    signup: ${signup},
  });
});
${remembered ? "answer({ remembered: true });" : "fetch(new URL('ready', location.href), { method: 'POST' });"}
</script>
</body>
</html>
`;
}
