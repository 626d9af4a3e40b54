// The root component. The screens come later; until then the page shows the product's name.
export default function App() {
  return (
    <main className="app">
      <h1>Tolvrane Drive</h1>
    </main>
  );
}
