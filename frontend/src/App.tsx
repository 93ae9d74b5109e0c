export function App() {
  return (
    <main>
      <h1>Solvaret</h1>
    </main>
  );
}
