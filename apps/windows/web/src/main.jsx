import { render } from 'preact';
import { App } from './app/App.jsx';
import './styles/app.css';

render(<App />, document.getElementById('app'));
